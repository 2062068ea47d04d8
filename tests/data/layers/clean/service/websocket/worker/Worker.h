#pragma once
#include "service/websocket/worker/WorkerInterface.h"
