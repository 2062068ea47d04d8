// #include "win/service/Host.h" in a comment does not count
#include "win/service/Host.h"
