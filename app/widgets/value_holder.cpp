/*
 * Holds a shared QVariant and signals only real changes, which lets two-way bindings come to rest.
 */
#include "app/widgets/value_holder.h"

namespace vostrel::app {

ValueHolder::ValueHolder(QVariant value, QObject* parent)
    : QObject(parent), value_(std::move(value)) {}

void ValueHolder::set(const QVariant& value) {
    // An int 1 and a double 1.0 compare equal, so the type is checked too.
    if (value_ == value && value_.typeId() == value.typeId()) {
        return;
    }
    value_ = value;
    emit changed(value_);
}

}  // namespace vostrel::app
