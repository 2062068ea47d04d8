#include "service/websocket/worker/Worker.h"
#include "service/crash/DumpSenderClient.h"
