#pragma once
#include "gui/Gui.h"
