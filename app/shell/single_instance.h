// One Vostrel at a time per settings file. The first start holds the engine's instance lock
// (released by the host when the process ends) and listens on a local socket of the
// current user; a later start asks it to come to the front and leaves.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>

class QLocalServer;

namespace vostrel::app {

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    explicit SingleInstance(QObject* parent = nullptr);

    // The local socket's name for a settings file: the same for every start of this user on
    // that file, another one for another file.
    static QString server_name(const std::filesystem::path& settings_file);
    // A later start: asks the first to come to the front, trying for up to `patience` while
    // it builds its window; true when it was asked.
    static bool ask_first_to_front(const std::filesystem::path& settings_file,
                                   std::chrono::milliseconds patience);

    // The first start: listens and calls on_front on the window's thread for every later
    // start. False when it cannot listen (logged).
    bool listen(const std::filesystem::path& settings_file, std::function<void()> on_front);

  private:
    QLocalServer* server_ = nullptr;
    std::function<void()> on_front_;
};

}  // namespace vostrel::app
