# bash completion for quorvel-report                       -*- shell-script -*-

_quorvel_report() {
    local cur prev words cword
    _init_completion -s || return

    case $prev in
        --format)
            COMPREPLY=($(compgen -W 'summary jsonl csv openmetrics' -- "$cur"))
            return
            ;;
        --component)
            COMPREPLY=($(compgen -W 'cpu memory disk network' -- "$cur"))
            return
            ;;
        --severity)
            COMPREPLY=($(compgen -W 'red yellow green' -- "$cur"))
            return
            ;;
        --root)
            _filedir -d
            return
            ;;
        --svg)
            _filedir svg
            return
            ;;
        --output | --state)
            _filedir
            return
            ;;
        --since | --until)
            # A day, a minute or a second of local time: today as a start.
            COMPREPLY=($(compgen -W "$(date +%F)" -- "$cur"))
            return
            ;;
        --label)
            # NAME=VALUE: the usual name for a user's tree.
            COMPREPLY=($(compgen -W 'user=' -- "$cur"))
            compopt -o nospace 2>/dev/null  # only inside a real completion
            return
            ;;
        --lock-wait)
            # Seconds that the whole run waits for locked report files.
            COMPREPLY=($(compgen -W '0 20' -- "$cur"))
            return
            ;;
        --help | --version)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--root --since --until --component --severity
            --format --svg --output --state --label --lock-wait --help --version' -- "$cur"))
    fi
} &&
    complete -F _quorvel_report quorvel-report

# ex: filetype=sh
