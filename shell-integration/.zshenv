# Ombrix shell integration for zsh. The terminal points ZDOTDIR here so that zsh reads this
# file first; it hands ZDOTDIR back to the user's own start-up directory, so the user's
# .zshenv runs now and their .zprofile, .zshrc and .zlogin after it. Then it reports:
#   OSC 7    the working directory, as a file URL
#   OSC 133  A prompt start, B prompt end, C command start, D;status command finished
#   OSC 772  the command line about to run, in Base64
# and keeps the folder history: commands by folder, offered by Tab at the start of a line.

if [[ -n ${OMBRIX_USER_ZDOTDIR-} ]]; then
    ZDOTDIR=$OMBRIX_USER_ZDOTDIR
else
    ZDOTDIR=$HOME
fi
[[ -r $ZDOTDIR/.zshenv ]] && source "$ZDOTDIR/.zshenv"

if [[ -o interactive && -z ${_ombrix_integrated-} ]]; then
typeset -g _ombrix_integrated=1 _ombrix_running=0

_ombrix_urlencode() {
    emulate -L zsh
    setopt no_multibyte
    local s=$1 out= c hex
    local -i i
    for (( i = 1; i <= ${#s}; i++ )); do
        c=${s[i]}
        case $c in
            ([A-Za-z0-9/._~-]) out+=$c ;;
            (*) printf -v hex '%%%02X' "'$c"; out+=$hex ;;
        esac
    done
    print -rn -- $out
}

_ombrix_report_cwd() {
    emulate -L zsh
    local host=${HOST-}
    [[ $host =~ '^[A-Za-z0-9._-]{1,255}$' ]] || host=
    printf '\e]7;file://%s%s\a' "$host" "$(_ombrix_urlencode $PWD)"
}

_ombrix_precmd() {
    local ret=$?
    if (( _ombrix_running )); then
        printf '\e]133;D;%d\a' $ret
        _ombrix_running=0
    fi
    _ombrix_report_cwd
    printf '\e]133;A\a'
    local mark_b=$'%{\e]133;B\a%}'
    [[ $PS1 == *"$mark_b" ]] || PS1="${PS1//"$mark_b"/}$mark_b"
    (( _ombrix_bound )) || _ombrix_bind_tab
    return $ret
}

_ombrix_preexec() {
    emulate -L zsh
    printf '\e]772;%s\a' "$(print -rn -- "$1" | base64 -w0)"
    printf '\e]133;C\a'
    _ombrix_running=1
    _ombrix_history_record "$1"
}

# Folder history: one line per command, "<folder><TAB><command>", appended under a write
# record lock on "<file>.lock" (the lock that clearing the history takes too).

# The app clears the same file, so both name it alike: the 4096 limit counts bytes, and a
# relative XDG_DATA_HOME is ignored.
_ombrix_history_file() {
    emulate -L zsh
    setopt no_multibyte
    if [[ -n ${OMBRIX_FOLDER_HISTORY_FILE-} ]]; then
        [[ $OMBRIX_FOLDER_HISTORY_FILE == /* && ${#OMBRIX_FOLDER_HISTORY_FILE} -le 4096 ]] || return 1
        print -rn -- $OMBRIX_FOLDER_HISTORY_FILE
    else
        local data=${XDG_DATA_HOME-}
        [[ $data == /* ]] || data=$HOME/.local/share
        print -rn -- $data/Ombrix/folder-history
    fi
}

_ombrix_history_record() {
    emulate -L zsh
    [[ ${OMBRIX_FOLDER_HISTORY-} == 0 ]] && return 0
    local cmd=$1
    # A leading space keeps a command out of the history; multi-line commands, tabs and
    # control characters don't fit a line.
    [[ -z $cmd || $cmd == ' '* || $cmd == *[[:cntrl:]]* || $PWD == *[[:cntrl:]]* ]] && return 0
    local file
    file=$(_ombrix_history_file) || return 0
    local dir=${file:h}
    if [[ ! -d $dir ]]; then
        mkdir -p -m 700 -- $dir 2>/dev/null || return 0
    fi
    zmodload zsh/system 2>/dev/null || return 0
    local lockfd
    (
        umask 077
        [[ -L $file.lock ]] && exit 0
        [[ -e $file.lock ]] || : >> $file.lock
        zsystem flock -t 1 -f lockfd -- $file.lock 2>/dev/null || exit 0
        [[ -e $file && ( ! -f $file || -L $file || ! -O $file ) ]] && exit 0
        print -r -- "$PWD"$'\t'"$cmd" >>| $file
        # Keep the file bounded: at most 10000 lines, cut back to the newest 5000.
        local -a lines
        lines=("${(@f)$(<$file)}")
        if (( ${#lines} > 10000 )); then
            print -rl -- "${(@)lines[-5000,-1]}" >| $file
        fi
    ) &!
}

# Tab at the start of a line: the five most recent commands that begin with what was typed,
# this folder's first; Tab again steps through them. Otherwise Tab completes as usual.
typeset -ga _ombrix_matches
typeset -gi _ombrix_match_index=0

_ombrix_history_matches() {
    emulate -L zsh
    local prefix=$1 file line folder cmd
    local -a here elsewhere
    file=$(_ombrix_history_file) || return 0
    [[ -f $file && ! -L $file ]] || return 0
    local -a lines
    lines=("${(@f)$(<$file)}")
    local -i i
    for (( i = ${#lines}; i >= 1 && ${#here} < 5; i-- )); do
        line=${lines[i]}
        folder=${line%%$'\t'*}
        cmd=${line#*$'\t'}
        [[ $cmd == "$prefix"* && $cmd != "$prefix" ]] || continue
        if [[ $folder == "$PWD" ]]; then
            (( ${here[(Ie)$cmd]} )) || here+=("$cmd")
        elif (( ${#elsewhere} < 5 )); then
            (( ${elsewhere[(Ie)$cmd]} )) || elsewhere+=("$cmd")
        fi
    done
    local c
    _ombrix_matches=("${here[@]}")
    for c in "${elsewhere[@]}"; do
        (( ${#_ombrix_matches} >= 5 )) && break
        (( ${_ombrix_matches[(Ie)$c]} )) || _ombrix_matches+=("$c")
    done
}

_ombrix_folder_complete() {
    if [[ ${OMBRIX_FOLDER_HISTORY-} != 0 && $LASTWIDGET == _ombrix_folder_complete && ${#_ombrix_matches} -gt 0 ]]; then
        (( _ombrix_match_index = _ombrix_match_index % ${#_ombrix_matches} + 1 ))
        BUFFER=${_ombrix_matches[_ombrix_match_index]}
        CURSOR=${#BUFFER}
        return
    fi
    _ombrix_matches=()
    _ombrix_match_index=0
    if [[ ${OMBRIX_FOLDER_HISTORY-} != 0 && -n $BUFFER && $CURSOR -eq ${#BUFFER} ]]; then
        _ombrix_history_matches "$BUFFER"
        if (( ${#_ombrix_matches} )); then
            zle -M "${(F)_ombrix_matches}"
            return
        fi
    fi
    zle ${_ombrix_tab_widget:-expand-or-complete}
}
zle -N _ombrix_folder_complete

# Bound at the first prompt, after the user's own files have set up their keymaps; the widget
# they had on Tab stays the fallback.
typeset -gi _ombrix_bound=0
typeset -g _ombrix_tab_widget=
_ombrix_bind_tab() {
    _ombrix_bound=1
    local current=${${(z)$(bindkey '^I')}[2]}
    [[ -n $current && $current != _ombrix_folder_complete && $current != undefined-key ]] &&
        _ombrix_tab_widget=$current
    bindkey '^I' _ombrix_folder_complete
}

autoload -Uz add-zsh-hook
add-zsh-hook precmd _ombrix_precmd
add-zsh-hook preexec _ombrix_preexec
fi
