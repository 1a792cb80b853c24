#ifndef GUICONTROL_H
#define GUICONTROL_H

#include <QScopedPointer>

#include "guiabstract.h"

class BridgeAbstract;
class MainWindow;

// The GUI object the host talks to; it forwards the window's requests to the host and
// carries the host's answers back as the signals' return values.
class GuiControl : public GuiAbstract
{
    Q_OBJECT

public:
    explicit GuiControl(BridgeAbstract& bridge, QObject* parent = nullptr);
    ~GuiControl() override;

    void show() override;
    void hide() override;
    void close() override;
    int threadNum() const override;
    uint centralFreq() const override;

    MainWindow* mainWindow() const { return m_window.data(); }
    // Deletes this object through the event loop, and not before the window has
    // returned from every nested run it is in.
    void release();

private:
    QScopedPointer<MainWindow> m_window;
};

#endif // GUICONTROL_H
