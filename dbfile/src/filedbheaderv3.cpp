// The operations of format version 3, made from FileDBHeaderVersion.
#include "filedbheaderv3.h"

template class FileDBHeaderVersion<FileDBHeaderV3Layout>;
