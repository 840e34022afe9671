/*
 * Makes one two-thread pool on first use and never deletes it, even at exit.
 */
#include "Views/UtilityWork.h"

namespace orvane {

QThreadPool& utilityPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setThreadPriority(QThread::LowPriority);
        p->setMaxThreadCount(2);
        return p;
    }();
    return *pool;
}

}  // namespace orvane
