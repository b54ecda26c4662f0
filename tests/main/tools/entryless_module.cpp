// A module of this build that shows its stamp, through the stamp entries of
// the object it is linked with, but has no entry: the loader must refuse
// it for its missing entry, not for its build. This file adds nothing.
