/*
 * Runs the PDF work on one background thread that takes jobs from a queue in the order they were
 * pushed. A measure or render call from the window only queues a closure; the thread does the work
 * and posts the answer back. The queue and the stop flag are shared under the mutex, while the
 * document, its path and its status belong to the thread. Two atomics cancel renders: the epoch
 * drops queued ones and late answers, and the flag is handed to the render being drawn.
 */
#include "app/reports/preview_worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/file_io.h"
#include "platform/platform_utils.h"

namespace vostrel::app {

struct PreviewWorker::State {
    std::shared_ptr<PdfRenderer> renderer;
    PostToWindow post;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::atomic<bool> cancel_renders{false};
    std::atomic<unsigned> render_epoch{0};  // renders of an older epoch are dropped
    // Thread only.
    std::unique_ptr<PdfDocument> document;
    QString path;
    std::optional<platform::FileStatus> opened;  // the file's status when it was opened

    // The file as it is now, by name; none when it is gone.
    static std::optional<platform::FileStatus> status_of(const QString& file) {
        return platform::try_file_status(platform::path_from_utf8(file.toStdString()));
    }
    // Tells whether the open document can serve another measure. Size, time, inode and device must
    // all match, so a report replaced by another of the same name is opened anew.
    bool still_current(const QString& file) {
        if (!document || path != file || !opened) {
            return false;
        }
        const auto now = status_of(file);
        return now && now->size == opened->size && now->modified == opened->modified &&
               now->inode == opened->inode && now->device == opened->device;
    }

    void run() {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stopping || !jobs.empty(); });
                // Stopping is tested before the queue, so jobs still waiting are not run.
                if (stopping) {
                    break;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            // Runs without the lock, so the window can push or stop meanwhile.
            job();
        }
        // Closes the document on this thread, which also opened it.
        document.reset();
    }

    void push(std::function<void()> job) {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
    }

    PreviewPages measure(const QString& file, int target) {
        PreviewPages out;
        try {
            if (!still_current(file)) {
                document.reset();
                // Taken before the open: a change in between leaves an older status here, and the
                // next measure opens the file again.
                opened = status_of(file);
                document = renderer->open(file);
                path = file;
            }
            const int count = document->page_count();
            for (int i = 0; i < count && !stopping_now(); ++i) {
                const QSizeF points = document->page_size(i);
                if (!(points.width() > 0) || !(points.height() > 0)) {
                    throw PdfError("page " + std::to_string(i + 1) + " has no area");
                }
                out.points.push_back(points);
                out.pixels.push_back(document->pixel_size(i, target / points.width()));
            }
        } catch (const std::exception& e) {
            // Nothing half-open is kept, so the next measure starts with a fresh open.
            document.reset();
            path.clear();
            out = PreviewPages{};
            out.error = e.what();
        }
        return out;
    }

    bool stopping_now() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    PreviewImage render(int index, double scale) {
        PreviewImage out;
        out.index = index;
        try {
            if (!document) {
                throw PdfError("the document is not open");
            }
            out.image = document->render(index, scale, {kPageRenderBudget, &cancel_renders});
        } catch (const PdfTimeout&) {
            // A result of its own rather than an error, so one slow page does not count as a
            // failed document.
            out.too_long = true;
        } catch (const std::exception& e) {
            out.error = e.what();
        }
        return out;
    }
};

PreviewWorker::PreviewWorker(std::shared_ptr<PdfRenderer> renderer, PostToWindow post)
    : state_(std::make_shared<State>()) {
    state_->renderer = std::move(renderer);
    state_->post = std::move(post);
    // The detached thread holds the state itself, so the destructor need not wait for a library
    // call to return.
    std::thread([state = state_] { state->run(); }).detach();
}

PreviewWorker::~PreviewWorker() {
    {
        std::lock_guard lock(state_->mutex);
        // Set under the lock, or the thread could test it, miss the wake and sleep on.
        state_->stopping = true;
        state_->jobs.clear();
    }
    state_->cancel_renders = true;
    state_->render_epoch++;
    state_->wake.notify_all();
}

void PreviewWorker::measure(const QString& path, int target,
                            std::function<void(PreviewPages)> done) {
    // The queue belongs to the state, so a strong pointer inside a job would make a cycle.
    std::weak_ptr<State> weak = state_;
    state_->push([weak, path, target, done = std::move(done)] {
        if (auto state = weak.lock()) {
            PreviewPages pages = state->measure(path, target);
            if (!state->stopping_now()) {
                state->post([done, pages = std::move(pages)]() mutable { done(std::move(pages)); });
            }
        }
    });
}

void PreviewWorker::render(int index, double scale, std::function<void(PreviewImage)> done) {
    std::weak_ptr<State> weak = state_;
    const unsigned epoch = state_->render_epoch.load();
    state_->push([weak, index, scale, epoch, done = std::move(done)] {
        auto state = weak.lock();
        if (!state || state->render_epoch.load() != epoch) {
            return;
        }
        state->cancel_renders = false;
        PreviewImage image = state->render(index, scale);
        // Tested again, since a cancel may have come while the page was drawn.
        if (state->render_epoch.load() == epoch && !state->stopping_now()) {
            state->post([done, image = std::move(image)]() mutable { done(std::move(image)); });
        }
    });
}

void PreviewWorker::cancel_renders() {
    state_->render_epoch++;
    state_->cancel_renders = true;
}

}  // namespace vostrel::app
