# Configure-time checks of the update settings, so that a typo cannot ship a launcher that asks
# the wrong channel or refuses every update. Included by the top-level CMakeLists.txt; also runs
# alone in script mode (cmake -DMOSSLARK_UPDATE_CHANNEL=... -P UpdateSettingsCheck.cmake).

# The release builder's channel rule (NameRules::channelProblem) as a regular expression: letters,
# digits, ".", "-" and "_", not beginning with ".". A test keeps the two in step.
set(MOSSLARK_CHANNEL_REGEX "^[A-Za-z0-9_-][A-Za-z0-9._-]*$")

if(NOT MOSSLARK_UPDATE_CHANNEL MATCHES "${MOSSLARK_CHANNEL_REGEX}")
    message(FATAL_ERROR "MOSSLARK_UPDATE_CHANNEL \"${MOSSLARK_UPDATE_CHANNEL}\" is not a channel name: letters, "
                        "digits, \".\", \"-\" and \"_\", not beginning with \".\"")
endif()

# Each key must be the strict base64 of 32 bytes: 44 characters ending in one "=", with the unused
# low bits of the last character zero.
if(NOT "${MOSSLARK_UPDATE_PUBKEY}" STREQUAL "")
    if(MOSSLARK_UPDATE_PUBKEY MATCHES "(^,|,,|,$)")
        message(FATAL_ERROR "MOSSLARK_UPDATE_PUBKEY has an empty entry")
    endif()
    string(REPLACE "," ";" _mosslark_keys "${MOSSLARK_UPDATE_PUBKEY}")
    foreach(_mosslark_key IN LISTS _mosslark_keys)
        string(LENGTH "${_mosslark_key}" _mosslark_key_length)
        if(NOT _mosslark_key_length EQUAL 44 OR NOT _mosslark_key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
            message(FATAL_ERROR "MOSSLARK_UPDATE_PUBKEY: \"${_mosslark_key}\" is not the base64 of a 32-byte public key")
        endif()
    endforeach()
endif()

# Written into the code as a number: no leading zero (an octal literal) and no more than 5 digits.
if(NOT MOSSLARK_DOWNLOAD_CONNECTIONS MATCHES "^([1-9]|1[0-6])$")
    message(FATAL_ERROR "MOSSLARK_DOWNLOAD_CONNECTIONS must be a whole number from 1 to 16")
endif()

if(NOT MOSSLARK_UPDATE_MAX_AGE_DAYS MATCHES "^(0|[1-9][0-9]?[0-9]?[0-9]?[0-9]?)$")
    message(FATAL_ERROR "MOSSLARK_UPDATE_MAX_AGE_DAYS must be a whole number of days below 100000 (0 is off)")
endif()

# The addresses are written into the code as C strings and joined with paths: no blank, quote,
# backslash, and http or https only (the launcher takes no other scheme).
set(_mosslark_unsafe_url_characters "[ \t\"\\\\]")
function(mosslark_check_address name value)
    if(value MATCHES "${_mosslark_unsafe_url_characters}" OR NOT value MATCHES "^https?://[^/]")
        message(FATAL_ERROR "${name} \"${value}\" is not an http:// or https:// address without blanks, quotes "
                            "or backslashes")
    endif()
endfunction()

# A base the launcher puts "/" and a path after: scheme and host, perhaps a path, but no trailing
# "/" (it would double), no query and no fragment (the path would land inside them).
function(mosslark_check_base name value)
    mosslark_check_address(${name} "${value}")
    if(NOT value MATCHES "^https?://[^/?#]+(/[^?#]*[^/?#])?$")
        message(FATAL_ERROR "${name} \"${value}\" must be scheme and host (and perhaps a path) with no trailing "
                            "\"/\", no query (\"?\") and no fragment (\"#\"), like https://updates.example.com")
    endif()
endfunction()

foreach(_mosslark_base MOSSLARK_UPDATE_HOST MOSSLARK_WIKI_BASE)
    if(DEFINED ${_mosslark_base})
        mosslark_check_base(${_mosslark_base} "${${_mosslark_base}}")
    endif()
endforeach()
foreach(_mosslark_address MOSSLARK_WELCOME_URL MOSSLARK_WELCOME_URL_ZH MOSSLARK_WEB_HOME)
    if(DEFINED ${_mosslark_address})
        mosslark_check_address(${_mosslark_address} "${${_mosslark_address}}")
    endif()
endforeach()
# The client's addresses, ";" separated, go into its command line inside quotes.
if(DEFINED MOSSLARK_CLIENT_UPDATE_URLS)
    if(MOSSLARK_CLIENT_UPDATE_URLS STREQUAL "")
        message(FATAL_ERROR "MOSSLARK_CLIENT_UPDATE_URLS is empty")
    endif()
    foreach(_mosslark_client_url IN LISTS MOSSLARK_CLIENT_UPDATE_URLS)
        if(NOT _mosslark_client_url STREQUAL "")
            mosslark_check_address(MOSSLARK_CLIENT_UPDATE_URLS "${_mosslark_client_url}")
        endif()
    endforeach()
endif()
