// Compiled against one service's include directories to show which headers it can reach.
#include PROBE_HEADER
