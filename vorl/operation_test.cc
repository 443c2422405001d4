#include "vorl/vorl.h"
#include <gtest/gtest.h>
