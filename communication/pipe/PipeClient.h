#pragma once

// The sending end of the hand-over pipe (see PipeServer.h): connects to the pipe of a name in the
// user's runtime folder, writes one text with its terminator, and closes when destroyed.

#include <string>

#include "utils/rpc/Result.h"

namespace kvl {

enum AccessType { READ = 0, WRITE = 1, READ_WRITE = 2 };

class PipeClient {
  public:
    // Opens at once; result receives the open's outcome (code 0 or -1 and a text).
    PipeClient(const std::string& pipeName, int accessType, rpc::Result& result);
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;
    ~PipeClient();

    rpc::Result open();

    // Writes the text and its zero byte. A text longer than kMaxPipeText is refused unsent.
    rpc::Result send(const std::string& text);

  private:
    void closeHandles();

    int handle = -1;
    int accessType;
    std::string path;
    int openCode = -1;
    std::string openText;
};

// Makes kvl_platform_send_to_instance deliver through this client. The program calls it once at
// start, before the mode runs; nothing is done at load time.
void installInstancePipeClient();

}  // namespace kvl
