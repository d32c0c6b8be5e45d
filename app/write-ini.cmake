# Writes the program ini: cmake -DINI=<file> -DGHOSTSCRIPT=<program> -P write-ini.cmake
file(WRITE "${INI}" "# spoolgrab program settings\n# Ghostscript, used when -gspath is not given\ngsPath=${GHOSTSCRIPT}\n")
