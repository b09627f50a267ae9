# The scaling plot of bench/run: median time against input size for the listing and the
# dispatch cases, the launcher beside its baselines. Call with -e "data='DIR'; output='FILE'".
set terminal pngcairo size 1200,500 font ",10" noenhanced
set output output
set multiplot layout 1,2
set grid
set key top left
set xlabel "files in the folder (none a module)"
set ylabel "median time (ms)"
set format x "%.0s%c"
set title "Listing"
plot data."/scaling-listing.dat" using 1:($2*1000) with linespoints lw 2 pt 7 title "launcher", \
     "" using 1:($3*1000) with linespoints pt 5 title "ls -f", \
     "" using 1:($4*1000) with linespoints pt 9 title "find -name '*bbl'"
set xlabel "module files"
set format x "%g"
set title "Dispatch (installer: a program that exits 0)"
plot data."/scaling-dispatch.dat" using 1:($2*1000) with linespoints lw 2 pt 7 title "launcher", \
     "" using 1:($3*1000) with linespoints pt 5 title "posix_spawn loop (C)", \
     "" using 1:($4*1000) with linespoints pt 9 title "sh for loop", \
     "" using 1:($5*1000) with linespoints pt 11 title "makeself archive"
unset multiplot
