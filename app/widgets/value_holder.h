// A value that several widgets share (a switch and the code that reads it).
#pragma once

#include <QObject>
#include <QVariant>

namespace vostrel::app {

class ValueHolder : public QObject {
    Q_OBJECT
  public:
    explicit ValueHolder(QVariant value = {}, QObject* parent = nullptr);

    QVariant get() const { return value_; }
    // Stores the value and emits changed() when it differs from the old one.
    void set(const QVariant& value);

  signals:
    void changed(const QVariant& value);

  private:
    QVariant value_;
};

}  // namespace vostrel::app
