#ifndef CODECMANAGER_H
#define CODECMANAGER_H

#include <QList>
#include <QMutex>

#include "codecmanagerabstract.h"

class CodecAbstract;

// Registry of the codec plug-ins' factories. Client worker threads ask it for codec
// lists and cores, several at a time.
class CodecManager : public CodecManagerAbstract
{
    Q_OBJECT
public:
    static CodecManager* instance();

    // Tests make registries of their own; the program uses instance().
    explicit CodecManager(QObject* parent = nullptr);

    void addCodec(CodecAbstract* pCodec) override;
    void removeCodec(CodecAbstract* pCodec) override;
    QList<CodecInfoAbstract*> codecs() override;
    CodecCoreAbstract* create(CodecInfoAbstract* info, QObject* parent) override;

private:
    QList<CodecAbstract*> registered() const;

    mutable QMutex m_lock;
    QList<CodecAbstract*> m_codecs;
};

#endif // CODECMANAGER_H
