// The operations of format version 6, made from FileDBHeaderVersion.
#include "filedbheaderv6.h"

template class FileDBHeaderVersion<FileDBHeaderV6Layout>;
