# bash completion for kestrova-desktop
_kestrova_desktop() {
    local cur prev word command=""
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}

    case $prev in
        --helper|--engine)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --fetch|--udp)
            return
            ;;
    esac

    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            --helper|--engine) ((i++)) ;;
            prepare|status|stop|run-helper|run-engine|--demo) command=$word; break ;;
        esac
    done

    case $command in
        "")
            COMPREPLY=($(compgen -W "--helper --engine --help --version --demo prepare status stop run-helper run-engine" -- "$cur"))
            ;;
        --demo)
            COMPREPLY=($(compgen -W "--fetch --udp" -- "$cur"))
            ;;
        run-helper)
            COMPREPLY=($(compgen -W "prepare start stop status" -- "$cur"))
            ;;
        run-engine)
            COMPREPLY=($(compgen -W "--log --format --base --print-start-input --actions --no-intercept --close-control-after --stall --allow-any-destination --max-connections" -- "$cur"))
            ;;
    esac
}
complete -F _kestrova_desktop kestrova-desktop
