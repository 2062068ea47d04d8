#pragma once
#include "utils/Strings.h"
