#pragma once

// Writes the raw-data CSV files of a counting report.
class ICSVGenerator
{
public:
    virtual ~ICSVGenerator() = default;
};
