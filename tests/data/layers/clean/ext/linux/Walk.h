#pragma once
#include "logging/Log.h"
