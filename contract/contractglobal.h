#ifndef CONTRACTGLOBAL_H
#define CONTRACTGLOBAL_H

#include <QtGlobal>

// Every deliverable links the one contract library, so each interface class has a
// single meta-object and type identity across the program and its plug-ins.
#if defined(VALKOR_CONTRACT_LIBRARY)
#define CONTRACT_EXPORT Q_DECL_EXPORT
#else
#define CONTRACT_EXPORT Q_DECL_IMPORT
#endif

#endif // CONTRACTGLOBAL_H
