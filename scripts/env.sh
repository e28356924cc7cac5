# Sourced by the scripts: where built dependencies live, so CMake finds them with pkg-config.
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/brastow-downloader"
for pc in "$cache_root"/*/lib/pkgconfig; do
  [[ -d "$pc" ]] && export PKG_CONFIG_PATH="$pc${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
done
unset pc
