// Temporary stand-in until the transfer report lands; removed when it is merged.
#include "engine/transfer_report.h"

namespace vostrel::engine {

__attribute__((weak)) void write_transfer_report(const SettingsManager&, const ReportInput&) {}

}  // namespace vostrel::engine
