#include "logging/Log.h"
#include "ext/linux/Walk.h"
#include <vector>
