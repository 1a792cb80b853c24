#ifndef KERNEL_H
#define KERNEL_H

#include <QObject>

// Starts the host's services and the plug-ins, and shuts them down in order.
class Kernel : public QObject
{
    Q_OBJECT
public:
    explicit Kernel(QObject* parent = nullptr);
    // Tears the host's services down while the application object still exists.
    ~Kernel() override;

    static void registerMetaTypes();

public slots:
    void setQuit();

private:
    bool m_constructed = false;
    bool m_quitting = false;
    bool m_guisClosed = false;
};

#endif // KERNEL_H
