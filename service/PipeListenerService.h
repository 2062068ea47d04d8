#pragma once

// The per-session mode of this build: listens on the instance's hand-over pipe and logs every
// message a later start of the program in this session hands over, until a stop signal comes.

#include <cstdint>
#include <memory>
#include <string>

#include "service/RunMode.h"
#include "service/Service.h"

namespace kvl {

class PipeListenerService : public Service {
  public:
    static std::unique_ptr<Service> create(const StartOptions& options);

    void run(int argc, char** argv) override;

    // What the listener does with one text from pipe client number client: logs the message it
    // holds, or an error when it is not a JSON object.
    static void onPipeMessage(std::uint64_t client, const std::string& text);
};

}  // namespace kvl
