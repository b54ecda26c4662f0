// The kinds of failure of the updates module: what the update run's
// sentence, the resumed download, or a test tells one failure of an update
// step from another by. The messages that come with them are for the log
// and are never compared.
#pragma once

#include "platform/result.h"

namespace velto::updates {

enum class UpdatesError {
    // A step could not be done for a reason that nobody tells apart from
    // the others: a system call failed, a file is not a regular file, is larger than its
    // limit or changed while it was read, a child process could not be run
    // to its end, the data directory is not known, or the shell is exiting.
    // The message says which, with the system's text where there is one.
    Io,
    // The data reaches through a symbolic link, which a backup never follows.
    LinkedData,
    // Directories are nested deeper than a backup descends.
    TooDeep,
    // The file system lacks the room the step needs and the room it must keep.
    NoRoom,
    // The system clock gives no time a backup can be named after.
    Clock,
    // The configured public key does not read as a minisign public key.
    KeyFormat,
    // A signature text does not read as a minisign signature.
    SignatureFormat,
    // The signature was made with another key than the configured one.
    OtherKey,
    // The global signature, which binds the trusted comment to the
    // signature, does not hold: one of them was changed or swapped.
    GlobalSignature,
    // The signature does not hold for the offered release: it does not
    // cover the bytes, or it names another version than the one offered, or
    // none where one is required.
    Signature,
    // The package is not what its installation procedure installs.
    PackageFormat,
    // The package archive cannot be read or unpacked.
    Archive,
    // The program file, or the folder that holds it, cannot be replaced.
    NotReplaceable,
    // No temporary location can hold the install's working directory.
    NoWorkDir,
    // The system's package tool did not succeed with administrator rights.
    PackageTool,
    // An executable does not hold exactly one package type marker.
    Marker,
    // The previous start installed the offered package from this version.
    InstalledBefore,
    // A value the caller gave is one the function does not take.
    InvalidArgument,
    // A delta download's control file or range answers do not describe the
    // package; the full download takes over.
    DeltaSource,
};

}  // namespace velto::updates

template <>
struct velto::ErrorKindDomain<velto::updates::UpdatesError> {
    static constexpr std::string_view name = "updates";
};
