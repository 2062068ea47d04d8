#include "ext/linux/Walk.h"
#include "gui/Gui.h"
#include "tests/support/Poll.h"
#include "workers/WorkerFactory.h"
