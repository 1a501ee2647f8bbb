#pragma once

namespace tirsano::audio {

// The device-listing mode: prints one line; 0 after the list, 1 after its error.
int audio_devices_main();

}  // namespace tirsano::audio
