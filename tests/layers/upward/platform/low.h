#pragma once
#include "screens/form.h"
