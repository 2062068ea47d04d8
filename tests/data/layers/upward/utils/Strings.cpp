#include "logging/Log.h"

  #  include "common/FsUtils.h"
