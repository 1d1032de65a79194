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
file(INSTALL ${CPACK_PS_PACKAGING_DIR}/site.json DESTINATION ${root}/etc/pluginserver FILE_PERMISSIONS ${readable})
file(INSTALL ${CPACK_PS_PACKAGING_DIR}/pluginserver.service DESTINATION ${root}/lib/systemd/system
     FILE_PERMISSIONS ${readable})
file(INSTALL ${CPACK_PS_PACKAGING_DIR}/copyright ${CPACK_PS_README} DESTINATION ${doc} FILE_PERMISSIONS ${readable})
file(INSTALL ${CPACK_PS_PACKAGING_DIR}/export-folder.conf DESTINATION ${doc}/examples FILE_PERMISSIONS ${readable})
file(INSTALL ${CPACK_PS_PACKAGING_DIR}/site.example.json DESTINATION ${doc}/examples FILE_PERMISSIONS ${readable})
file(RENAME ${doc}/examples/site.example.json ${doc}/examples/site.json)

# The changelog, compressed as Debian keeps them (no name or time in the gzip header).
file(READ ${CPACK_PS_PACKAGING_DIR}/changelog.in changelog)
string(REPLACE "@VERSION@" "${CPACK_PACKAGE_VERSION}" changelog "${changelog}")
file(WRITE ${doc}/changelog "${changelog}")
execute_process(COMMAND gzip -9nf ${doc}/changelog RESULT_VARIABLE gzipped)
if(NOT gzipped EQUAL 0)
    message(FATAL_ERROR "gzip of ${doc}/changelog failed")
endif()
file(CHMOD ${doc}/changelog.gz PERMISSIONS ${readable})
# Folders made here get the mode of the umask; packages want 0755.
file(GLOB_RECURSE folders LIST_DIRECTORIES true ${root}/etc/* ${root}/lib/* ${root}/usr/bin ${root}/usr/share/*)
foreach(folder ${folders})
    if(IS_DIRECTORY ${folder} AND NOT IS_SYMLINK ${folder})
        file(CHMOD ${folder} PERMISSIONS ${readable} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
    endif()
endforeach()
