// Temporary stand-in for the copy job until its implementation is merged; remove then.
#include "engine/copy_job.h"

namespace vostrel::engine {

CopyResult copy_files(SettingsManager&, const std::string&, const std::string&,
                      const std::string&) {
    return {0, "Failed"};
}

}  // namespace vostrel::engine
