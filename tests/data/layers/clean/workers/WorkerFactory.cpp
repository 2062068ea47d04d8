#include "gui/Gui.h"
#include "integrations/Integration.h"
#include "service/websocket/worker/Worker.h"
