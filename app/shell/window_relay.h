// Posting work from background threads to the window thread, for as long as an object lives.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

namespace vostrel::app {

// A callable that queues work on the window thread, in order; work posted after the owner is
// gone is dropped. Background threads capture this instead of the owner.
using PostToWindow = std::function<void(std::function<void()>)>;

// The one way background threads reach a window object: a member of the owner, whose
// poster() the threads hold. Posted work runs in the owner's thread while the owner lives, so
// it may use the owner's pointer.
class WindowRelay {
  public:
    explicit WindowRelay(QObject* owner) : target_(std::make_shared<Target>()) {
        target_->owner = owner;
    }
    ~WindowRelay() { detach(); }
    WindowRelay(const WindowRelay&) = delete;
    WindowRelay& operator=(const WindowRelay&) = delete;

    // Drops all work posted from now on; an owner calls it first in its destructor, before it
    // waits for its threads.
    void detach() {
        std::lock_guard lock(target_->mutex);
        target_->owner = nullptr;
    }

    PostToWindow poster() const {
        return [target = target_](std::function<void()> fn) {
            std::lock_guard lock(target->mutex);
            if (target->owner != nullptr) {
                QMetaObject::invokeMethod(target->owner, std::move(fn), Qt::QueuedConnection);
            }
        };
    }

  private:
    struct Target {
        std::mutex mutex;
        QObject* owner = nullptr;
    };
    std::shared_ptr<Target> target_;
};

}  // namespace vostrel::app
