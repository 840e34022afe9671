// The app's pool for background work of utility priority (snapshot reads): its threads run at a
// lowered priority, so that they yield to the screen and to work the user waits for.
#pragma once

#include <QThreadPool>

namespace orvane {

QThreadPool& utilityPool();

}  // namespace orvane
