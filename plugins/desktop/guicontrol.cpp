/*
 * Adapts the main window to the host's GUI interface. It owns the window, relays the window's
 * quit, state and search requests as its own signals, and sends name changes straight to the
 * bridge. release defers deleting this object until the window has left every nested run.
 */
#include "guicontrol.h"

#include "bridgeabstract.h"
#include "mainwindow.h"
#include "settingsabstract.h"

GuiControl::GuiControl(BridgeAbstract& bridge, QObject* parent)
    : GuiAbstract(parent)
    , m_window(new MainWindow(*bridge.settings()))
{
    MainWindow* window = m_window.data();
    connect(window, &MainWindow::quitChanged, this, &GuiControl::quitChanged);
    connect(window, &MainWindow::stateChanged, this, &GuiControl::stateChanged);
    connect(window, &MainWindow::searchChanged, this, &GuiControl::searchChanged);
    // This is connected before announceNames, so the saved names reach the bridge at construction.
    connect(window, &MainWindow::devicesNameChanged, &bridge, &BridgeAbstract::setDevicesName);
    // The bridge holds the saved names from start-up on, before any client connects.
    window->announceNames();
}

GuiControl::~GuiControl() = default;

void GuiControl::show()
{
    m_window->show();
    // Showing also requests a start through setStart, which first asks the host for a search.
    m_window->setStart(true);
}

void GuiControl::hide()
{
    m_window->hide();
}

void GuiControl::close()
{
    // Permitting the close first makes closeEvent accept it instead of hiding the window.
    m_window->setCloseState(true);
    m_window->close();
}

void GuiControl::release()
{
    m_window->afterNestedRuns([this] { deleteLater(); });
}

int GuiControl::threadNum() const
{
    return m_window->threadNum();
}

uint GuiControl::centralFreq() const
{
    return 0;
}
