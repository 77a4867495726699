// The operations of format version 4, made from FileDBHeaderVersion.
#include "filedbheaderv4.h"

template class FileDBHeaderVersion<FileDBHeaderV4Layout>;
