# Read by CPack before it makes each package. The Debian generator and
# rpmbuild date the package and its files by SOURCE_DATE_EPOCH when it is
# set; it is the tree's, as the build took it, whatever the environment of
# this run says.
set(ENV{SOURCE_DATE_EPOCH} "${CPACK_VELTO_SOURCE_DATE_EPOCH}")
