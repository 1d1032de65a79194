// Feeds arbitrary lines to the counts file's row reader: a row it takes is within its bounds, and
// a refusal quotes no more than the start of a field.

#include "CountRows.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString line = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    CountRows::isHeader(line);
    CountRows::Row row;
    QString error;
    if (CountRows::parse(line, &row, &error)) {
        if (row.cameraId.isEmpty() || row.ruleKey.isEmpty() || !row.date.isValid() || !row.time.isValid()
            || row.value < 0 || row.value > CountRows::MaxValue)
            std::abort();
    } else if (error.isEmpty() || error.size() > 200) {
        std::abort();
    }
    return 0;
}
