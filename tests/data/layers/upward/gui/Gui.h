#pragma once
#include "integrations/headset/HeadsetDevice.h"
