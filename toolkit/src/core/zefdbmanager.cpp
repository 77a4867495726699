// The out-of-line parts of the abstract database manager and iterator.
#include "zef/zefdbmanager.h"

ZEFDBIterator::~ZEFDBIterator() = default;

ZEFDBManager::~ZEFDBManager() = default;

bool ZEFDBManager::isKindOf(const ZEFString& className) const { return className == getClassName(); }

ZEFString ZEFDBManager::getTypeName() const { return getClassName(); }
