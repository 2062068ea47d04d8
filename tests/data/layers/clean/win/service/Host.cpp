#include "service/Run.h"
