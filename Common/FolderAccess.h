#pragma once

#include <QString>

// Whether the host can put files into a folder, and if not, why in the system's own words
// ("permission denied", "not a directory", "no space left on device"), so that a person can act
// on it: at the save of a subscription, at an export and at its re-send.
namespace FolderAccess {

// False, with *reason, when path cannot be a folder the host writes into: it is not absolute, a
// file stands at it or above it, or neither it nor the nearest folder above it that exists may be
// written. Nothing is made or written.
bool canWrite(const QString& path, QString* reason);

// Makes path with the folders above it; false, with *reason, when the system refuses.
bool make(const QString& path, QString* reason);

} // namespace FolderAccess
