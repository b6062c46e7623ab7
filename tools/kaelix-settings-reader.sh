# The one reader of the settings file, written into both the launchers and kaelix-cgi-params at
# install time, so that a CGI request and a resident server's parameters take exactly the same
# lines. read_settings reads "$settings" as NAME=value lines, never as shell code: NAME gets
# everything after the first "=" (spaces included); empty lines and lines starting with # are left
# out. It calls `setting NAME VALUE` for each line, and `refuse WHY` (which must not return) for a
# line that is not NAME=value or that names a variable the request or the server's sign-in sets.
read_settings() {
    # "command" keeps a file that cannot be opened from ending the shell before it answers.
    command exec 3<"$settings" || refuse "cannot be read"
    number=0
    while IFS= read -r line <&3 || [ -n "$line" ]; do
        number=$((number + 1))
        case $line in
        '' | '#'*) continue ;;
        *=*) ;;
        *) refuse "line $number is not NAME=value" ;;
        esac
        name=${line%%=*}
        case $name in
        '' | [0-9]* | *[!A-Za-z0-9_]*)
            refuse "line $number: the name is not a variable name" ;;
        HTTP_* | HTTPS | GATEWAY_INTERFACE | QUERY_STRING | PATH_INFO | PATH_TRANSLATED | AUTH_TYPE | CONTENT_* | \
            REQUEST_* | REMOTE_* | SCRIPT_* | SERVER_* | DOCUMENT_* | CONTEXT_* | REDIRECT_* | \
            X_AUTHENTICATED | X_USER_PERMISSIONS | X_USER_ID | BOT_PASSWORD)
            refuse "line $number: $name is set by the request or the server's sign-in, never here" ;;
        esac
        setting "$name" "${line#*=}"
    done
    exec 3<&-
}
