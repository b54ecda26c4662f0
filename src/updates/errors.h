// The kinds of failure of the updates module: what a caller, or a test,
// tells one failure of an update step from another by. The messages that
// come with them are for the log and are never compared.
#pragma once

#include "platform/result.h"

namespace velto::updates {

enum class UpdatesError {
    // A system call failed; the message carries the system's text.
    Io,
    // The data reaches through a symbolic link, which a backup never follows.
    LinkedData,
    // Directories are nested deeper than a backup descends.
    TooDeep,
    // A file changed while it was read or copied; another try may succeed.
    Changed,
    // The file system lacks the room the step needs and the room it must keep.
    NoRoom,
    // Something is larger than its limit.
    TooLarge,
    // A file that must be a regular file is something else.
    NotRegularFile,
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
    // The signature does not cover the bytes.
    Signature,
    // The signature does not name the version offered: it names another,
    // or none where one is required.
    OtherVersion,
    // The package is not what its installation procedure installs.
    PackageFormat,
    // The package archive cannot be read or unpacked.
    Archive,
    // The program file, or the folder that holds it, cannot be replaced.
    NotReplaceable,
    // No temporary location can hold the install's working directory.
    NoWorkDir,
    // A child process could not be run to its end.
    Child,
    // The system's package tool did not succeed with administrator rights.
    PackageTool,
    // An executable does not hold exactly one package type marker.
    Marker,
    // Where the user's data lives is not known.
    NoDataDir,
    // The previous start installed the offered package from this version.
    InstalledBefore,
    // The shell is exiting, so no install may start.
    Exiting,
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
