#pragma once

// A hidraw node (or anything that passes whole reports as datagrams, such as a SOCK_SEQPACKET
// socket), opened non-blocking; reads wait with poll.

#include <memory>
#include <string>

#include "integrations/headset/HidTransport.h"

namespace hi {

class HidrawNode final : public HidNodeIo {
  public:
    // Takes ownership of fd and makes it non-blocking.
    explicit HidrawNode(int fd);
    ~HidrawNode() override;
    HidrawNode(const HidrawNode&) = delete;
    HidrawNode& operator=(const HidrawNode&) = delete;

    // Opens path read-write, non-blocking; nullptr with errno in errorNumber.
    static std::unique_ptr<HidrawNode> open(const std::string& path, int& errorNumber);

    int read(std::uint8_t* buffer, std::size_t size, int timeoutMs) override;
    int write(const std::uint8_t* data, std::size_t size) override;

  private:
    int fd_;
};

}  // namespace hi
