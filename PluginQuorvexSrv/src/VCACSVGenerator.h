#pragma once

#include "ICSVGenerator.h"

class VCACSVGenerator : public ICSVGenerator
{
};
