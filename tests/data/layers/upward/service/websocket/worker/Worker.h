#pragma once
#include "service/websocket/worker/WorkerInterface.h"
#include "service/websocket/Parser.h"
