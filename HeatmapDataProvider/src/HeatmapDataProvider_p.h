#pragma once

// What the heatmap data component's tests reach inside it.

#include <functional>

class HeatmapDataProvider;

class HeatmapDataProviderPrivate
{
public:
    // Called on the worker thread before each request is read from the store, so that a test
    // can hold a read the way a long one holds its worker. Taken by the requests made after.
    static void setBeforeRead(HeatmapDataProvider& provider, std::function<void()> hook);
};
