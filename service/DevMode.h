#pragma once

// Developer mode: off at start, switched on from the About box, never saved. Service requests
// ask for beta versions while it is on. GUI thread only.
extern bool g_devMode;
