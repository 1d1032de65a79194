#pragma once

// Drives the external chart program that renders a counting report's chart images.
class ChartGeneratorAdaptor
{
public:
    virtual ~ChartGeneratorAdaptor() = default;
};
