# Run by cpack once the install tree is in the package's folder: adds the files the package puts
# outside /usr/lib/pluginserver.
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
if(NOT EXISTS ${root}/usr/lib/pluginserver/pluginserver)
    message(FATAL_ERROR "no ${root}/usr/lib/pluginserver/pluginserver: build the program first")
endif()
set(doc ${root}/usr/share/doc/pluginserver)
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

file(MAKE_DIRECTORY ${root}/usr/bin)
file(CREATE_LINK ../lib/pluginserver/pluginserver ${root}/usr/bin/pluginserver SYMBOLIC)
file(COPY ${CPACK_PS_PACKAGING_DIR}/site.json DESTINATION ${root}/etc/pluginserver FILE_PERMISSIONS ${readable})
file(COPY ${CPACK_PS_PACKAGING_DIR}/pluginserver.service DESTINATION ${root}/lib/systemd/system
     FILE_PERMISSIONS ${readable})
file(COPY ${CPACK_PS_PACKAGING_DIR}/copyright ${CPACK_PS_README} DESTINATION ${doc} FILE_PERMISSIONS ${readable})
file(COPY ${CPACK_PS_PACKAGING_DIR}/export-folder.conf DESTINATION ${doc}/examples FILE_PERMISSIONS ${readable})
file(COPY ${CPACK_PS_PACKAGING_DIR}/site.example.json DESTINATION ${doc}/examples FILE_PERMISSIONS ${readable})
file(RENAME ${doc}/examples/site.example.json ${doc}/examples/site.json)

# The fonts are Debian's own (fonts-roboto-unhinted, a dependency): linked, not copied.
file(GLOB fonts ${root}/usr/lib/pluginserver/font/*.ttf)
foreach(font ${fonts})
    get_filename_component(name ${font} NAME)
    file(GLOB_RECURSE system_font /usr/share/fonts/truetype/roboto/unhinted/${name})
    if(NOT system_font)
        message(FATAL_ERROR "${name} not found under /usr/share/fonts/truetype/roboto/unhinted: install fonts-roboto-unhinted")
    endif()
    list(GET system_font 0 system_font)
    file(RELATIVE_PATH target /usr/lib/pluginserver/font ${system_font})
    file(REMOVE ${font})
    file(CREATE_LINK ${target} ${font} SYMBOLIC)
endforeach()

# The changelog and the manual page, compressed as Debian keeps them (no name or time in the
# gzip header).
file(READ ${CPACK_PS_PACKAGING_DIR}/changelog.in changelog)
string(REPLACE "@VERSION@" "${CPACK_PACKAGE_VERSION}" changelog "${changelog}")
file(WRITE ${doc}/changelog "${changelog}")
file(COPY ${CPACK_PS_PACKAGING_DIR}/pluginserver.1 DESTINATION ${root}/usr/share/man/man1)
foreach(file ${doc}/changelog ${root}/usr/share/man/man1/pluginserver.1)
    execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE gzipped)
    if(NOT gzipped EQUAL 0)
        message(FATAL_ERROR "gzip of ${file} failed")
    endif()
    file(CHMOD ${file}.gz PERMISSIONS ${readable})
endforeach()
# Folders made here get the mode of the umask; packages want 0755.
file(GLOB_RECURSE folders LIST_DIRECTORIES true ${root}/etc/* ${root}/lib/* ${root}/usr/bin ${root}/usr/share/*)
foreach(folder ${folders})
    if(IS_DIRECTORY ${folder} AND NOT IS_SYMLINK ${folder})
        file(CHMOD ${folder} PERMISSIONS ${readable} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
    endif()
endforeach()
